import { PageHeader } from "../components/PageHeader";

export function CloneWizardPage() {
  return <PageHeader title="Clone Database" />;
}
